// The page the program serves, generated at build time from a page folder
// (each program links the table of its own folder).
#pragma once
#include "shell/assets.hpp"

assets::Table embedded_assets();
