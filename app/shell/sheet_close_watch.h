#pragma once
// Sheets live with the player, which shows its own; the shell's screens
// reach them through this name as well.
#include "app/player/sheet_close_watch.h"
