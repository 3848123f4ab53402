// The session loop: waits while nobody is signed in, runs the sign-in on request, and while
// signed in runs the sync passes and turns their reports into the status, notices and questions.
#pragma once

#include "app/app.h"
#include "base/context.h"

namespace klq::app {

// The loop; returns once ctx is cancelled, and then ends a.done.
void run(const base::Context& ctx, app& a);

}  // namespace klq::app
