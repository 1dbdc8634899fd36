// The account form's presets and the deployment's defaults (internal).
#pragma once

#include <vector>

#include "model/records.h"
#include "siteconfig/siteconfig.h"

namespace orvesta::services {

// The presets the account form offers under the site configuration (none:
// every public preset).
std::vector<model::PresetInfo> presetsFor(const siteconfig::Config* site);
// Applies the deployment's defaults to an input before it is saved or
// tested; does nothing without a site configuration.
void applySiteDefaults(model::AccountInput& in, const siteconfig::Config* site);

}  // namespace orvesta::services
