#include "modbus/modulemap.h"

#include "serial/VKR_ComDrv.h"

namespace k3vm5td::module {

void applyLineSettings(TVKRCommDriver& drv) {
    drv.setComPortSpeed(kLineSpeed);
    drv.setComPortDataBits(db8BITS);
    drv.setComPortParity(kLineParity);
    drv.setComPortStopBits(sb1BITS);
}

} // namespace k3vm5td::module
