#pragma once
// Batches of events: a sink that holds events back to write them together (ruvo-invoke's output) also implements
// EventBatchEnd, and an emitter whose events come in bursts (the chat stream, one burst per read) marks the end of
// each burst, so that held events are delivered then and never wait for more.
#include "platform/event_sink.hpp"

namespace ruvo::platform {

class EventBatchEnd {
 public:
  virtual ~EventBatchEnd() = default;
  // The events emitted so far belong together: deliver what is held.
  virtual void flush() = 0;
};

// Tells `events` that the events emitted so far belong together; nothing for a sink that delivers every event at once.
inline void end_event_batch(EventSink& events) {
  if (auto* batches = dynamic_cast<EventBatchEnd*>(&events)) batches->flush();
}

}  // namespace ruvo::platform
