#pragma once
// Test support: a gossip publisher that keeps every event it is given.

#include <mutex>
#include <vector>

#include "core/service/gossip_publisher.hpp"

namespace kelvarn::core::testing {

class RecordingPublisher : public GossipPublisher {
 public:
  void publish(const GossipEvent& e) override {
    std::lock_guard g(m);
    events.push_back(e);
  }
  std::mutex m;
  std::vector<GossipEvent> events;
};

}  // namespace kelvarn::core::testing
