// Asking a node's query port for its figures.
#pragma once

#include <string>
#include <string_view>

#include "tools/command_line.h"

namespace strovan::tools {

struct NodeFigures {
  double meanTime = 0;       // mean encoding time of a group, seconds
  double meanDeviation = 0;  // mean deviation of that time, seconds
  int waiting = 0;           // groups queued, the one being encoded included
};

// Reads a reply text of the form "%f %f %d". Returns false, leaving
// *figures alone, when the text has another form.
bool ParseQueryReply(std::string_view text, NodeFigures* figures);

// Sends one query to `node` and reads the reply block's text into *reply.
// Returns false with *error set when the node cannot be reached within
// `timeoutMs` or no whole reply block arrives within it.
bool QueryNode(const HostPort& node, int timeoutMs, std::string* reply, std::string* error);

// "mean encoding time 1.234 s, mean deviation 0.056 s, waiting groups 2".
std::string DescribeFigures(const NodeFigures& figures);

}  // namespace strovan::tools
