// The engine's lines on the action channel as readable lines on standard output.
//
// One line per event by default: the engine's log records (which already tell of every connection)
// and the delay and provider pushes. The per-connection records and the replies to ferrox-front's
// own actions repeat what a log line says, so they are printed only when verbose.
#pragma once

#include <optional>
#include <string>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace ferrox::front {

// A reply to one of ferrox-front's actions.
struct Reply {
  std::string id;
  std::string method;
  boost::json::value data;  // a JSON text carried in a string is decoded
  std::string code;
};

// An object message: a reply, or a push when its method is "message". Nothing for a line that is
// not a JSON object (printed as it came, marked "[?]").
std::optional<boost::json::object> Decode(const std::string& line);
bool IsPush(const boost::json::object& msg);
Reply ReplyOf(const boost::json::object& msg);

// Prints a push's data; a "request" push only when verbose.
void PrintPush(const boost::json::object& msg, bool verbose);
void PrintReply(const Reply& r);

// The value as text: a string as it is, anything else as JSON.
std::string Text(const boost::json::value& v);

}  // namespace ferrox::front
