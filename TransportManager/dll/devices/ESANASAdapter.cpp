#include "TransportManager/dll/devices/ESANASAdapter.h"

ESANASAdapter::Kind ESANASAdapter::KindOf(int productID)
{
    switch (productID) {
    case 7:
    case 9:
    case 12:
        return Kind::kMovraNX;
    case 26:
    case 27:
    case 32:
    case 35:
        return Kind::kMovraSW;
    default:
        return Kind::kNone;
    }
}

std::unique_ptr<ESANASAdapter> MakeESANASAdapter(ESANASAdapter::Kind, ESANASLUN*, const std::wstring&,
                                                 const std::wstring&)
{
    // No adapter class is built in yet: the device then streams its unit's
    // status and answers its commands with NotImplemented.
    return nullptr;
}
