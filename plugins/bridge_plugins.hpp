// The two bridge plugins as the desktop program registers them.
#pragma once
#include "pelnik-launcher/launcher.hpp"
#include "pelnik-saf/saf.hpp"
