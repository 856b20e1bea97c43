#pragma once
// Test support: a gossip publisher that keeps every event it is given.

#include <mutex>
#include <vector>

#include "core/service/gossip_publisher.hpp"

namespace kelvarn::testing {

class RecordingPublisher : public core::GossipPublisher {
 public:
  void publish(const core::GossipEvent& e) override {
    std::lock_guard g(m);
    events.push_back(e);
  }
  std::mutex m;
  std::vector<core::GossipEvent> events;
};

}  // namespace kelvarn::testing
