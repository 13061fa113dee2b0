#pragma once
// Hands work to the GTK main thread: every GTK and WebKit call happens there.
#include <functional>

namespace ruvo::desktop {

// Runs `work` on the main loop (at once when called on the main thread while it owns the loop).
void run_on_main(std::function<void()> work);

}  // namespace ruvo::desktop
