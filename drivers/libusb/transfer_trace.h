// libusb's transfers in the USB trace that MPUSBAPI_TRACE turns on.
#pragma once

#include <libusb.h>

#include <cstdint>

// A transfer about to be submitted; an OUT transfer's data goes with it.
void traceSubmitted(const libusb_transfer* transfer);
// A transfer that libusb refused to submit.
void traceSubmitRefused(const libusb_transfer* transfer);
// A transfer whose callback has come; an IN transfer's data goes with it.
void traceCompleted(const libusb_transfer* transfer);
// A control transfer made in one call: its setup packet, the data it read and libusb's
// result (a byte count, or a libusb error code).
void traceControl(libusb_device_handle* handle, const uint8_t* setup, const uint8_t* data,
                  int result);
// When tracing, reads the device and configuration descriptors of a device just opened, as
// an enumeration does, so that the trace begins with what names the device.
void traceEnumeration(libusb_device_handle* handle);
