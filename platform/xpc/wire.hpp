// The form of a dictionary on the wire: a D-Bus a{sv}. Reading accepts what a client written in
// any language would naturally send; writing uses one D-Bus type per property-list kind.
#pragma once

#include "platform/plist.hpp"
#include "platform/xpc/error.hpp"

struct sd_bus_message;

namespace xpc::wire {

// Containers nested deeper than this are refused, so that no input can exhaust the stack.
inline constexpr int kMaxDepth = 64;

// readDictionary() - Reads one a{sv} at the message's read position. Integers y n q i u x become
// signed; t stays unsigned only above the signed range; d, b, s and ay become real, boolean,
// string and data; arrays of accepted types become arrays, a{s...} dictionaries; variants are
// unwrapped. Throws Error naming the fault for any other type, a key given twice, or nesting
// deeper than kMaxDepth.
[[nodiscard]] plist::Dictionary readDictionary(sd_bus_message* message);

// appendDictionary() - Appends `dictionary` as a{sv}: boolean b, signed x, unsigned t, real d,
// string s, data ay, array av, dictionary a{sv}. Throws Error for a value with no D-Bus form
// (a date, a string holding a zero byte), for nesting deeper than kMaxDepth, and when the
// message refuses the value (invalid UTF-8).
void appendDictionary(sd_bus_message* message, const plist::Dictionary& dictionary);

}  // namespace xpc::wire
