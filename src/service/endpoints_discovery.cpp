#include "service/endpoints.hpp"
#include "service/reply.hpp"

namespace zs::service {

// Placeholders until discovery is wired in.
void scanHandler(const Request&, Response& res) { refuse(res, 501, "scan is not available yet"); }
void probeHandler(const Request&, Response& res) { refuse(res, 501, "probe is not available yet"); }

}  // namespace zs::service
