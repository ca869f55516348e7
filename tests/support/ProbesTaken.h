#pragma once
#include <cstdint>
#include <vector>

#include "TcpipProbeResponder.h"

// The probes a responder has taken, once it has taken every datagram sent to it before this
// call: a marker datagram of the caller's follows them to the responder's port, and the wait
// (bounded by ms) ends when the responder has it. The marker is not among the probes given;
// false in *complete (when given) when the marker never came.
std::vector<ReceivedProbe> ProbesTaken(const TcpipProbeResponder& responder, uint64_t ms = 5000,
                                       bool* complete = nullptr);
