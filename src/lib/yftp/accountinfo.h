#pragma once

#include "applicationstate.h"
#include "yftptypes.h"

#include <vector>

namespace Yftp {

// Takes every account value of the state hub's account information from a
// fresh user record: the record itself, the user name, devices, capacity,
// usage, lock bits and lock error, both device limits, the business role and
// name and the quota lock; the counter goes back to 0 and `received` stays
// as it was.
void updateAccountInfo(Yelvo::AccountInfo &info, const User &record);

// The record and devices that updateAccountInfo stored (empty ones when none).
User accountUser(const Yelvo::AccountInfo &info);
std::vector<Device> accountDevices(const Yelvo::AccountInfo &info);

} // namespace Yftp
