// The IPC layer as a whole: services listen for connections, clients call them.
#pragma once

#include "platform/xpc/client.hpp"
#include "platform/xpc/connection.hpp"
#include "platform/xpc/error.hpp"
#include "platform/xpc/interface.hpp"
#include "platform/xpc/listener.hpp"
