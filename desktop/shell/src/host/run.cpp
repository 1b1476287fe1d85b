#include "host/run.hpp"

#include <gtk/gtk.h>

#include <cstdio>

namespace larko {

int run(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "larko-note-desktop: an error occurred while running the application: cannot open display\n");
    return 101;
  }
  return 0;
}

}  // namespace larko
