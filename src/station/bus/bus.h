// The bus room: what the rooms above use of it. The watcher of attached units and the units
// table (their states, their runs); the listing's fingerprint stays behind the watcher.
#pragma once
#include "device_watcher.h"
#include "units.h"
