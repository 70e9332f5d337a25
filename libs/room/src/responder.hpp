// What the announcer and the browser each run: a multicast DNS socket and a
// thread serving it until stopped.
#pragma once

namespace room::discovery {

class Responder {
public:
    virtual ~Responder() = default;
};

}  // namespace room::discovery
