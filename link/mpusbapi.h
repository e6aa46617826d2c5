/* The generic USB driver library's ABI: eleven C entry points, loaded by name.
 * Driver libraries implement this header; it depends on nothing of the host. */
#ifndef BRINEHOST_LINK_MPUSBAPI_H
#define BRINEHOST_LINK_MPUSBAPI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define MPUSBAPI_EXPORT __declspec(dllexport)
#else
#define MPUSBAPI_EXPORT __attribute__((visibility("default")))
#endif

/* A device or pipe handle; pointer-sized, as the vendor's HANDLE is. */
typedef void* MPUSB_HANDLE;

/* Open's failure result: all bits set. */
#define MPUSB_INVALID_HANDLE_VALUE ((MPUSB_HANDLE)(intptr_t)-1)
/* Time-out that waits without limit: all 32 bits set. */
#define MPUSB_INFINITE 0xFFFFFFFFu

/* The board's selector, and the names of the pipes of its endpoints 1 and 2. */
#define MPUSB_BOARD_SELECTOR "vid_ffe0&pid_3b5c"
#define MPUSB_ENDPOINT1_PIPE "\\MCHP_EP1"
#define MPUSB_ENDPOINT2_PIPE "\\MCHP_EP2"

/* Directions given to open. */
#define MP_WRITE 0u
#define MP_READ 1u

/* The library's version number. */
MPUSBAPI_EXPORT uint32_t _MPUSBGetDLLVersion(void);
/* Number of attached devices that answer to a selector such as "vid_ffe0&pid_3b5c". */
MPUSBAPI_EXPORT uint32_t _MPUSBGetDeviceCount(const char* selector);
/* Opens the device itself (pipe null) or one pipe of it ("\MCHP_EP1", "\MCHP_EP2") in a
 * direction; gives MPUSB_INVALID_HANDLE_VALUE on failure. */
MPUSBAPI_EXPORT MPUSB_HANDLE _MPUSBOpen(uint32_t instance, const char* selector,
                                        const char* pipeName, uint32_t direction,
                                        uint32_t reserved);
/* Bulk read; nonzero on success, 0 on failure. */
MPUSBAPI_EXPORT uint32_t _MPUSBRead(MPUSB_HANDLE handle, void* buffer, uint32_t length,
                                    uint32_t* transferred, uint32_t timeoutMs);
/* Bulk write; nonzero on success, 0 on failure. */
MPUSBAPI_EXPORT uint32_t _MPUSBWrite(MPUSB_HANDLE handle, const void* buffer, uint32_t length,
                                     uint32_t* transferred, uint32_t timeoutMs);
/* Interrupt read; nonzero on success, 0 on failure. */
MPUSBAPI_EXPORT uint32_t _MPUSBReadInt(MPUSB_HANDLE handle, void* buffer, uint32_t length,
                                       uint32_t* transferred, uint32_t timeoutMs);
/* String descriptor `index` in `languageId`; its byte count goes to *length. */
MPUSBAPI_EXPORT uint32_t _MPUSBGetStringDescriptor(MPUSB_HANDLE handle, uint8_t index,
                                                   uint16_t languageId, void* buffer, uint32_t size,
                                                   uint32_t* length);
/* The 18-byte device descriptor; its byte count goes to *length. */
MPUSBAPI_EXPORT uint32_t _MPUSBGetDeviceDescriptor(MPUSB_HANDLE handle, void* buffer, uint32_t size,
                                                   uint32_t* length);
/* Configuration descriptor `index` with its interfaces and endpoints. */
MPUSBAPI_EXPORT uint32_t _MPUSBGetConfigurationDescriptor(MPUSB_HANDLE handle, uint8_t index,
                                                          void* buffer, uint32_t size,
                                                          uint32_t* length);
/* Selects configuration `configuration`; nonzero on success. */
MPUSBAPI_EXPORT uint32_t _MPUSBSetConfiguration(MPUSB_HANDLE handle, uint16_t configuration);
/* Releases a handle; nonzero on success. */
MPUSBAPI_EXPORT uint32_t _MPUSBClose(MPUSB_HANDLE handle);

/* Optional, absent in the vendor's library: waits at most timeoutMs for a USB device to
 * come or go. MPUSB_CHANGE_SEEN when one may have, MPUSB_CHANGE_TIMEOUT when the time
 * passed without one, MPUSB_CHANGE_UNWATCHED at once when the driver cannot tell. */
#define MPUSB_CHANGE_TIMEOUT 0u
#define MPUSB_CHANGE_SEEN 1u
#define MPUSB_CHANGE_UNWATCHED 2u
MPUSBAPI_EXPORT uint32_t _MPUSBWaitForDeviceChange(uint32_t timeoutMs);

/* The entry points' types, for a loader that looks them up by name. */
typedef uint32_t (*MPUSBGetDLLVersionFn)(void);
typedef uint32_t (*MPUSBGetDeviceCountFn)(const char*);
typedef MPUSB_HANDLE (*MPUSBOpenFn)(uint32_t, const char*, const char*, uint32_t, uint32_t);
typedef uint32_t (*MPUSBReadFn)(MPUSB_HANDLE, void*, uint32_t, uint32_t*, uint32_t);
typedef uint32_t (*MPUSBWriteFn)(MPUSB_HANDLE, const void*, uint32_t, uint32_t*, uint32_t);
typedef uint32_t (*MPUSBReadIntFn)(MPUSB_HANDLE, void*, uint32_t, uint32_t*, uint32_t);
typedef uint32_t (*MPUSBGetStringDescriptorFn)(MPUSB_HANDLE, uint8_t, uint16_t, void*, uint32_t,
                                               uint32_t*);
typedef uint32_t (*MPUSBGetDeviceDescriptorFn)(MPUSB_HANDLE, void*, uint32_t, uint32_t*);
typedef uint32_t (*MPUSBGetConfigurationDescriptorFn)(MPUSB_HANDLE, uint8_t, void*, uint32_t,
                                                      uint32_t*);
typedef uint32_t (*MPUSBSetConfigurationFn)(MPUSB_HANDLE, uint16_t);
typedef uint32_t (*MPUSBCloseFn)(MPUSB_HANDLE);
typedef uint32_t (*MPUSBWaitForDeviceChangeFn)(uint32_t);

#ifdef __cplusplus
}
#endif

#endif
