#pragma once
// Events to the page: emitted from any thread, delivered on the GTK main thread by calling the page's event function
// with the name and the payload as arguments.
#include "platform/event_sink.hpp"

namespace ruvo::desktop {

class GtkEventSink final : public platform::EventSink {
 public:
  void emit(std::string_view event, const Json& payload) override;
};

}  // namespace ruvo::desktop
