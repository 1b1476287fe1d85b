// larko-note-desktop: the process entry hands everything to run().
#include "host/run.hpp"

int main(int argc, char** argv) { return larko::run(argc, argv); }
