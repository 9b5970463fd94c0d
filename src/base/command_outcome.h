// The outcome of a command, as every command gives it to the console.
#pragma once

// What a command tells the console when it ends: the console alone turns it into the link's
// state. `done` covers every command that ran its course, failures the answer lines report
// included; `write_failed` a command that ran its course though a report could not be written
// for good on the way (the transport's lines said so, and the command went on as before: the
// link state stays as for `done`); `link_lost` a command that found the device gone (a write that
// failed for good where the command cannot go on); `stopped` a command that a stop request cut
// short.
enum class command_outcome { done, write_failed, link_lost, stopped };
