/* Immutable UTF-8 strings of the CoreFoundation stand-in. */
#ifndef VESK_CF_STRING_H
#define VESK_CF_STRING_H

#include <stdarg.h>

#include <CoreFoundation/CFBase.h>

CF_EXTERN_C_BEGIN

typedef UInt32 CFStringEncoding;
enum {
    kCFStringEncodingASCII = 0x0600,
    kCFStringEncodingUTF8 = 0x08000100,
};

enum { kCFCompareCaseInsensitive = 1 };
typedef CFOptionFlags CFStringCompareFlags;

CF_EXPORT CFTypeID CFStringGetTypeID(void);

/* A process-wide constant string for a literal: the same text gives the same object, never freed. */
#define CFSTR(literal) __CFStringMakeConstantString("" literal "")
CF_EXPORT CFStringRef __CFStringMakeConstantString(const char* cStr);

/* NULL when cStr is NULL or not valid in the encoding (UTF-8 and ASCII are accepted). */
CF_EXPORT CFStringRef CFStringCreateWithCString(CFAllocatorRef alloc, const char* cStr, CFStringEncoding encoding);
CF_EXPORT CFStringRef CFStringCreateWithBytes(CFAllocatorRef alloc, const UInt8* bytes, CFIndex numBytes,
                                              CFStringEncoding encoding, Boolean isExternalRepresentation);
CF_EXPORT CFStringRef CFStringCreateCopy(CFAllocatorRef alloc, CFStringRef str);

/* printf conversions plus %@, which prints a string or UUID object (or "(null)"). */
CF_EXPORT CFStringRef CFStringCreateWithFormat(CFAllocatorRef alloc, CFDictionaryRef formatOptions, CFStringRef format, ...);
CF_EXPORT CFStringRef CFStringCreateWithFormatAndArguments(CFAllocatorRef alloc, CFDictionaryRef formatOptions,
                                                           CFStringRef format, va_list arguments);

/* Length in UTF-16 code units, as callers sizing buffers expect. */
CF_EXPORT CFIndex CFStringGetLength(CFStringRef str);
CF_EXPORT CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding);
/* Copies the text with its terminator; false (and an empty buffer when bufferSize > 0) when it does not fit
   or cannot be expressed in the encoding. */
CF_EXPORT Boolean CFStringGetCString(CFStringRef str, char* buffer, CFIndex bufferSize, CFStringEncoding encoding);
/* The string's own NUL-terminated UTF-8 bytes (valid while the string lives), or NULL for ASCII
   requests on non-ASCII text. */
CF_EXPORT const char* CFStringGetCStringPtr(CFStringRef str, CFStringEncoding encoding);

CF_EXPORT CFComparisonResult CFStringCompare(CFStringRef a, CFStringRef b, CFStringCompareFlags options);
CF_EXPORT Boolean CFStringHasPrefix(CFStringRef str, CFStringRef prefix);

CF_EXTERN_C_END

#endif
