// Keeps the support library non-empty before any helper lands.
namespace pelnik::testsupport { int dummy_anchor = 0; }
