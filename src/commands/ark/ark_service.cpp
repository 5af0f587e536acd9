/*
 * Combines the deployment's endpoint and model id with the default time limits.
 */
#include "commands/ark/ark_service.h"

#include "lib/deployment.h"

namespace kestrel {

ArkService ark_service_from_deployment() {
  const Deployment& d = deployment();
  return ArkService{ark_endpoint(d), d.ark_endpoint_id, ArkTimeLimits{}};
}

}  // namespace kestrel
