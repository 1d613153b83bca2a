/* Quorvin: verification of time-based one-time passcodes against sealed token
 * records.
 *
 * The host calls Quorvin_SysInit once after loading the library, then
 * Quorvin_athn (login) or Quorvin_sync (resynchronisation) for every attempt,
 * from any number of threads. All token state travels in the 408-character
 * record text: after an accept or reject code the host stores the record text
 * written to |out| in place of the old one; after a negative code it keeps the
 * old one. The library does not serialise calls on one token: the replay rule
 * holds only if the host verifies one token's passcodes one after another and
 * stores each new record text before submitting the next. */
#ifndef QUORVIN_H
#define QUORVIN_H

#if defined(__GNUC__) || defined(__clang__)
#define QUORVIN_EXPORT __attribute__((visibility("default")))
#else
#define QUORVIN_EXPORT
#endif

#if defined(__cplusplus)
#define QUORVIN_NOEXCEPT noexcept
extern "C" {
#else
#define QUORVIN_NOEXCEPT
#endif

/* Result codes. No other values are ever returned. */
enum {
  QUORVIN_ERR_BAD_ARGUMENT = -1,  /* malformed argument; |out| all zero */
  QUORVIN_ERR_RECORD_DAMAGED = -3, /* record failed to open; |out| all zero */
  QUORVIN_ATHN_ACCEPTED = 1000,
  QUORVIN_ATHN_REJECTED = 1008,
  QUORVIN_SYNC_ACCEPTED = 2000,
  QUORVIN_SYNC_REJECTED = 2008
};

/* Sizes of the record text, without and with its NUL. */
enum { QUORVIN_RECORD_TEXT_LENGTH = 408, QUORVIN_RECORD_TEXT_SIZE = 409 };

/* Largest (and default) search windows, in minutes either side of the drift. */
enum { QUORVIN_ATHN_WINDOW = 60, QUORVIN_SYNC_WINDOW = 1440 };

/* Quorvin_SysInit loads the record key: 32 hexadecimal digits from the file
 * named by QUORVIN_RECORD_KEY_FILE if set, else from the environment variable
 * QUORVIN_RECORD_KEY, else from the file /etc/quorvin/record.key. A key file
 * must be a regular file that others can neither read nor write. When no
 * valid key is found, none is loaded and every verification returns
 * QUORVIN_ERR_RECORD_DAMAGED. Always returns 1; may be called again to reload. */
QUORVIN_EXPORT int Quorvin_SysInit(void) QUORVIN_NOEXCEPT;

/* Quorvin_SysClose does nothing; the key stays loaded. */
QUORVIN_EXPORT void Quorvin_SysClose(void) QUORVIN_NOEXCEPT;

/* Quorvin_athn verifies a login. It clears |outCapacity| bytes of |out|, then
 * checks |recordText| (exactly 408 characters) and |outCapacity| (at least 409),
 * searches |window| minutes either side of the token's drift (0 or more than 60
 * means 60; a negative window tries the current minute alone) for |passcode|
 * (8 digits, or when |hashed| is nonzero the 32 lowercase hexadecimal digits of
 * their MD5), and writes the new record text and a NUL into |out|.
 * Returns QUORVIN_ATHN_ACCEPTED, QUORVIN_ATHN_REJECTED, QUORVIN_ERR_BAD_ARGUMENT
 * (including null pointers and a negative capacity) or
 * QUORVIN_ERR_RECORD_DAMAGED. */
QUORVIN_EXPORT int Quorvin_athn(const char *recordText, const char *passcode,
                                char *out, int outCapacity, int hashed,
                                int window) QUORVIN_NOEXCEPT;

/* Quorvin_sync is Quorvin_athn for a resynchronisation: the window goes up to
 * 1440 minutes and the codes are QUORVIN_SYNC_ACCEPTED and
 * QUORVIN_SYNC_REJECTED. */
QUORVIN_EXPORT int Quorvin_sync(const char *recordText, const char *passcode,
                                char *out, int outCapacity, int hashed,
                                int window) QUORVIN_NOEXCEPT;

#if defined(__cplusplus)
}
#endif

#endif /* QUORVIN_H */
