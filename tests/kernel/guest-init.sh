#!/bin/busybox sh
# The guest's first process: mounts what the kernel's USB stack and libusb read, loads
# the USB/IP modules, runs the scenarios and powers off. Without udevd, as the scenarios
# need; one of them starts it.
/bin/busybox --install -s /bin
export PATH=/bin:/sbin:/usr/sbin:/usr/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mount -t tmpfs tmp /tmp
mount -t tmpfs run /run
# usbip attach records its connections under /var/run.
mkdir -p /var && ln -s /run /var/run
for module in usb-common usbcore usbip-core vhci-hcd usbip-host; do
  insmod "/modules/$module.ko" || echo "FAIL insmod $module"
done
ip link set lo up
echo "guest ready: $(uname -r), $(nproc) processors"
dmesg -n 1
if [ -x /debug.sh ]; then
  /debug.sh
else
  { read -r mode; read -r only; } </mode
  /opt/brinehost/kernel-scenarios /opt/brinehost "$mode" ${only:+"$only"}
fi
sync
poweroff -f
