// The stand-in Windows Runtime for the instrument link, all of it except
// the simulation (vestoro/winrt/simulation.h).
#pragma once

#include "vestoro/winrt/activation.h"
#include "vestoro/winrt/async.h"
#include "vestoro/winrt/com.h"
#include "vestoro/winrt/devices.h"
#include "vestoro/winrt/error_info.h"
#include "vestoro/winrt/foundation.h"
#include "vestoro/winrt/hresult.h"
#include "vestoro/winrt/hstring.h"
#include "vestoro/winrt/networking.h"
