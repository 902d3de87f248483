#include "service/endpoints.hpp"
#include "service/reply.hpp"

namespace zs::service {

// Placeholders until provisioning is wired in.
void startHandler(const Request&, Response& res) { refuse(res, 501, "start is not available yet"); }
void jobsHandler(const Request&, Response& res) { refuse(res, 501, "jobs is not available yet"); }
void latestHandler(const Request&, Response& res) { refuse(res, 501, "latest is not available yet"); }

}  // namespace zs::service
