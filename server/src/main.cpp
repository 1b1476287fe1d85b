// Placeholder entry point until the server start-up lands.
int main() { return 0; }
