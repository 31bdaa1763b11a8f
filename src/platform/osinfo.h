#pragma once

#include <QString>

namespace platform {

// What the operating system says about itself. On Windows the fields mirror
// the extended version record and the processor architecture; on other
// systems `family` is Other, `name` is the kernel's name and `machine` the
// hardware name that uname reports.
struct OsVersionRecord
{
    enum Family { Windows, Other };
    enum ProductType { Workstation = 1, DomainController = 2, Server = 3 };
    static constexpr int ArchitectureAmd64 = 9;
    static constexpr int ArchitectureIntel = 0;
    static constexpr unsigned SuiteWhServer = 0x8000;

    Family family = Other;
    QString name;
    int major = 0;
    int minor = 0;
    int build = 0;
    unsigned suiteMask = 0;
    int productType = Workstation;
    bool serverR2 = false;
    int processorArchitecture = ArchitectureIntel;
    QString machine;
};

// The running system's record (uname on Linux).
OsVersionRecord currentOsVersion();

} // namespace platform
