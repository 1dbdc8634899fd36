// Provider presets offered by the account form.
#pragma once

#include <vector>

#include "model/records.h"

namespace orvesta::config {

// The built-in public provider presets, in the order the form lists them:
// custom, gmail, outlook, icloud, yahoo, fastmail.
const std::vector<model::PresetInfo>& PublicPresets();

// A fresh copy of PublicPresets; the caller may change it.
std::vector<model::PresetInfo> Presets();

// The "company" preset built from the deployment's settings: labelled with
// the company name (or "Company") and " mail server", its servers without
// user names, a note naming the support address when there is one.
model::PresetInfo CompanyPreset(const model::SiteConfig& site);

}  // namespace orvesta::config
