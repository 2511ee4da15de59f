#pragma once
// Sheets live with the player, which shows its own; the shell's screens
// reach them through this name as well.
#include "app/player/adaptive_sheet.h"
