// The base every layer stands on: answer and diagnostic lines, progress, the stop request, the
// session trace's writer, the files that commands name, byte order, the outcome of a command, and
// the console's protocol that the answer lines follow.
#pragma once
#include "console_protocol.h"

#include "byte_order.h"
#include "command_line_rule.h"
#include "command_outcome.h"
#include "files.h"
#include "output_lines.h"
#include "progress.h"
#include "stop_request.h"
#include "trace_writer.h"
