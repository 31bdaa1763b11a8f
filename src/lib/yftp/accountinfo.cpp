/*
 * Copies a user record into the state hub's account information and reads it back; the record and
 * the devices travel as QVariant values.
 */
#include "accountinfo.h"

namespace Yftp {

void updateAccountInfo(Yelvo::AccountInfo &info, const User &record)
{
    registerMetaTypes();
    info.user = QVariant::fromValue(record);
    info.userName = record.userName;
    // The loop below appends, so without this a second update with two devices would leave four.
    info.devices.clear();
    for (const Device &device : record.devices)
        info.devices.append(QVariant::fromValue(device));
    info.capacity = record.capacity;
    info.usage = record.usage;
    info.readLocked = record.readLocked;
    info.writeLocked = record.writeLocked;
    info.lockError = record.lockError;
    info.maxDevices = record.maxDevices;
    info.maxDevicesAgain = record.maxDevices;
    info.businessRole = record.businessRole;
    info.businessName = record.businessName;
    info.quotaWriteLocked = record.quotaWriteLocked;
    info.counter = 0;
}

User accountUser(const Yelvo::AccountInfo &info)
{
    return info.user.value<User>();
}

std::vector<Device> accountDevices(const Yelvo::AccountInfo &info)
{
    std::vector<Device> devices;
    devices.reserve(size_t(info.devices.size()));
    // An entry that cannot be read as a Device becomes a default one, so the count and order stay
    // those of the list.
    for (const QVariant &device : info.devices)
        devices.push_back(device.value<Device>());
    return devices;
}

} // namespace Yftp
