// Records that carry data through the program: ground commands on their
// way up, downlink packets, frame assembly and packetization, and the
// run-time record of each system.
#pragma once

// ---------------------------------------------------------------- uplink command element

// ---------------------------------------------------------------- downlink framing

// ---------------------------------------------------------------- system manager
