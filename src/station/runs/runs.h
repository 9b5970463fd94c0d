// The runs room: what the rooms above use of it. The child process of one flashlink, the console
// reader of its lines, the unit runner, and the runs a stopped station left open.
#pragma once
#include "child.h"
#include "console_reader.h"
#include "interrupted_runs.h"
#include "unit_runner.h"
