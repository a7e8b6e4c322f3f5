/*
 * Holds the process-wide router pointer, not owned here, that CallImage reads per call.
 */
#include "ImageCall.h"

namespace sim {

namespace {
ImageCallRouter *gRouter = nullptr;
}

ImageCallRouter *CurrentImageCallRouter() { return gRouter; }
void SetImageCallRouter(ImageCallRouter *Router) { gRouter = Router; }

} // namespace sim
