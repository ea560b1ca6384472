#pragma once
// The configuration store: records, files, options, sealed secrets,
// passwords and device identity.

#include "libs/zvk_common/src/config/identity.h"
#include "libs/zvk_common/src/config/options.h"
#include "libs/zvk_common/src/config/permanent_password/password.h"
#include "libs/zvk_common/src/config/records.h"
#include "libs/zvk_common/src/config/store.h"
#include "libs/zvk_common/src/config/toml_io.h"
#include "libs/zvk_common/src/locations/locations.h"
#include "libs/zvk_common/src/password_security/secrets.h"
