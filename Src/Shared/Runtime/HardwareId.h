// The hardware identifier that names this machine to the network's server (the
// HardwareID of Client.xml): the hardware address of a network interface when
// one is found, else the HardwareId stored in Feature.ini, else a new random
// GUID text, which is stored there so that later starts find the same one.
#pragma once

#include <string>

namespace HDInfoModule {

// Searches the interfaces "eth0".."eth49", then "seth0".."seth49", then the
// NicInterfaceName setting followed by 0..49; within a prefix the lowest number
// wins and a later prefix that finds one replaces an earlier one. An address is
// six upper-case hex bytes joined by ":". "" only when every step fails.
// Main thread, at start-up; no state of its own (each call searches again).
std::string GetHardwareId();

} // namespace HDInfoModule
