/* libzembrol: the per-user identity store.
 *
 * One store per user holds "cards": named records of an application, each with
 * numbered properties (typed byte strings). The store is a single encrypted
 * file behind a user check (a passphrase); nothing in it can be read or
 * changed before the check succeeded in this process.
 *
 * Callers load the library at run time (dlopen) and look up the entry points
 * with dlsym, so every function has a pointer typedef below. All entry points
 * return a 16-bit signed status: 0 (or a positive answer where documented) on
 * success, a negative ZM_E_* value on failure. They are safe to call from any
 * thread (one lock serialises them).
 *
 * Where the store lives: $XDG_DATA_HOME/orrindale/cards.store, else
 * ~/.local/share/orrindale/cards.store. The folder must be 0700 and the file
 * 0600, both owned by the user; anything else is refused with ZM_E_UNSAFE.
 *
 * Where the passphrase comes from, first match wins:
 *   a prompt function              set with ZM_SetPrompt (see there); when it
 *                                  answers "not handled", the sources below
 *   SAFEARCHIVE_PASSPHRASE_FD=<n>  one line read from descriptor n per question
 *                                  (for scripts; creating a store asks twice)
 *   SAFEARCHIVE_ASKPASS=<program>  the program is run without a shell with the
 *                                  prompt as its one argument; the first line
 *                                  of its output is the answer, a non-zero exit
 *                                  status cancels
 *   the controlling terminal       /dev/tty, without echo
 * A variable set to the empty string counts as not set.
 * An empty answer, end of input or a failed program cancels (ZM_E_CANCELLED);
 * with no source at all the check cannot be made (ZM_E_NOT_VERIFIED).
 *
 * ZEMBROL_SCRYPT_N=<power of two>  for tests only: the scrypt cost used when a
 * store is created or its passphrase changed, taken when it lies between 1024
 * and the built-in cost (a lower cost makes the passphrase cheaper to guess).
 */
#ifndef ZEMBROL_H
#define ZEMBROL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int16_t ZM_STATUS;

#define ZM_OK 0
#define ZM_E_INVALID (-1)           /* a null pointer, unknown handle, operation or flag */
#define ZM_E_NOT_FOUND (-2)         /* no such card, property or store */
#define ZM_E_ALREADY_STARTED (-3)   /* ZM_Init called again: callers count it as success */
#define ZM_E_CORRUPT (-4)           /* the store is damaged, tampered with or of an unknown version */
#define ZM_E_IO (-5)                /* reading or writing the store failed */
#define ZM_E_REFUSED (-6)           /* wrong passphrase, or two new entries that differ */
#define ZM_E_NOT_STARTED (-7)       /* ZM_Init was not called */
#define ZM_E_BUFFER_TOO_SMALL (-8)  /* the length is set to what the value needs */
#define ZM_E_CANCELLED (-9)         /* empty answer, end of input, askpass failed or declined */
#define ZM_E_UNSAFE (-10)           /* store folder or file owned by someone else or open to others */
#define ZM_E_EXISTS (-11)           /* a card of that name and application exists already */
#define ZM_E_TOO_LARGE (-12)        /* a name, value or the whole store past its limit */
#define ZM_E_NO_MEMORY (-13)
#define ZM_E_NOT_VERIFIED (-19)     /* the user check was not passed, or cannot be made */

/* The interface version ZM_Init expects. */
#define ZM_INTERFACE_VERSION 1

/* ZM_Execute operations. */
#define ZM_OP_VERIFY 2  /* the user check; flag ZM_VERIFY_ASK_AGAIN forgets a passed check first */
#define ZM_OP_FORGET 3  /* forgets a passed check (wipes the key); the next ZM_OP_VERIFY asks again */
#define ZM_VERIFY_ASK_AGAIN 1

/* ZM_GetIdentity flags. */
#define ZM_IDENTITY_CURRENT_USER 1
/* ZM_Id_GetCard flags. */
#define ZM_CARD_BY_NAME 1

/* Property types (what ZM_Card_SetProperty records with a value). */
#define ZM_TYPE_STRING (-20) /* text; length -1 takes it up to its NUL */
#define ZM_TYPE_BINARY 10
/* Properties every card may carry. */
#define ZM_PROP_NAME 103
#define ZM_PROP_DATA 2002

/* Starts the library; interfaceVersion must be ZM_INTERFACE_VERSION. A second
 * call answers ZM_E_ALREADY_STARTED and changes nothing. */
ZM_STATUS ZM_Init(int32_t interfaceVersion);

/* The identity of the user the process runs as (its effective uid); flags must
 * be ZM_IDENTITY_CURRENT_USER. *identity is released with ZM_Id_Release;
 * *value (may be null) receives the user's name as a NUL-terminated string
 * that the caller frees with ZM_Free. */
ZM_STATUS ZM_GetIdentity(void** identity, int32_t flags, void** value);

/* ZM_OP_VERIFY: the user check. Without a store it asks a new passphrase twice
 * (non-empty, equal) and creates the store; with one it asks the passphrase and
 * verifies it. A passed check lasts for the life of the process (the derived
 * key stays in locked memory, wiped when forgotten) and later calls return 0
 * at once, unless arg1 has ZM_VERIFY_ASK_AGAIN or the store changed its
 * passphrase meanwhile. ZM_E_REFUSED: wrong passphrase; ZM_E_CANCELLED;
 * ZM_E_NOT_VERIFIED: nothing to ask. ZM_OP_FORGET: see above. */
ZM_STATUS ZM_Execute(int32_t op, int32_t arg1, int32_t arg2);

/* The card of that name (UTF-8, 1..255 bytes) and application; flags must be
 * ZM_CARD_BY_NAME. ZM_E_NOT_FOUND when there is none. Card operations need a
 * passed check (ZM_E_NOT_VERIFIED otherwise). */
ZM_STATUS ZM_Id_GetCard(void* identity, const char* name, int32_t app, int32_t flags, void** card);
/* A new empty card; ZM_E_EXISTS when one of that name and application exists. */
ZM_STATUS ZM_Id_CreateCard(void* identity, const char* name, int32_t app, void** card);
/* Copies property prop into buffer and sets *length to its size. A null buffer
 * only sets *length; a buffer shorter than the value answers
 * ZM_E_BUFFER_TOO_SMALL with *length set. */
ZM_STATUS ZM_Card_GetProperty(void* card, int32_t prop, void* buffer, uint32_t bufferLength,
                              uint32_t* length);
/* Sets property prop to length bytes of value (length -1: up to the NUL), of the
 * given type; written to the store before it returns. At most 1 MiB. */
ZM_STATUS ZM_Card_SetProperty(void* card, int32_t type, int32_t prop, const void* value,
                              int32_t length);
/* Removes the card from the store; the handle must still be released. */
ZM_STATUS ZM_Card_Delete(void* card);
ZM_STATUS ZM_Card_Release(void* card);
ZM_STATUS ZM_Id_Release(void* identity);
/* Frees what the library handed out (ZM_GetIdentity's value); null is allowed. */
ZM_STATUS ZM_Free(void* memory);

/* For a tool that manages the store. 1 when the user's store file exists, 0
 * when not, ZM_E_UNSAFE / ZM_E_IO when its folder cannot be trusted or read. */
ZM_STATUS ZM_Store_Exists(void);
/* Asks the current passphrase, then the new one twice, and rewrites the store
 * under the new one (new salt); the check stays passed with the new key.
 * ZM_E_NOT_FOUND without a store, ZM_E_REFUSED for a wrong passphrase or new
 * entries that differ. */
ZM_STATUS ZM_Store_ChangePassphrase(void);

/* A prompt function: asks the question `prompt` (a NUL-terminated line of
 * UTF-8 text, without its line end) of the user somewhere the library cannot
 * reach itself (another process, a window) and answers with one of these:
 *   ZM_PROMPT_ANSWERED     *answerLength bytes at answer are the passphrase
 *                          (without a line end; taken as they are). An empty
 *                          answer cancels; one longer than answerSize answers
 *                          ZM_E_TOO_LARGE (*answerLength says how long it
 *                          was, nothing is read from the buffer).
 *   ZM_PROMPT_CANCELLED    the user declined: ZM_E_CANCELLED
 *   ZM_PROMPT_NOT_HANDLED  not asked here: the library asks its usual sources
 *                          (the passphrase FD, the askpass program, the
 *                          terminal) as if no prompt were set
 * Any other value cancels. answer is a buffer of answerSize bytes (64 KiB,
 * the longest answer the other sources take) that the library wipes after
 * every question, whatever the answer; what the function kept of the answer
 * elsewhere is its own to wipe. The function is called on the thread that
 * called the entry point that asks, under the library's lock: the library's
 * entry points called from inside it answer ZM_E_INVALID. */
#define ZM_PROMPT_ANSWERED 0
#define ZM_PROMPT_CANCELLED 1
#define ZM_PROMPT_NOT_HANDLED 2
typedef int32_t (*ZM_Prompt_t)(void* context, const char* prompt, void* answer,
                               uint32_t answerSize, uint32_t* answerLength);

/* Optional: every question of ZM_Execute (ZM_OP_VERIFY) and
 * ZM_Store_ChangePassphrase goes to prompt first, with context as given, until
 * another call replaces it; a null prompt unsets it (context is then
 * ignored). One prompt for the whole process, whichever thread asks: a caller
 * that means to answer the questions of one thread only answers the others
 * ZM_PROMPT_NOT_HANDLED. Takes the library's lock, so a prompt never changes
 * while a question is asked. ZM_E_NOT_STARTED before ZM_Init. Not in
 * libraries older than this header: look it up with dlsym and do without it
 * when it is missing. */
ZM_STATUS ZM_SetPrompt(ZM_Prompt_t prompt, void* context);

typedef ZM_STATUS (*ZM_Init_t)(int32_t);
typedef ZM_STATUS (*ZM_GetIdentity_t)(void**, int32_t, void**);
typedef ZM_STATUS (*ZM_Execute_t)(int32_t, int32_t, int32_t);
typedef ZM_STATUS (*ZM_Id_GetCard_t)(void*, const char*, int32_t, int32_t, void**);
typedef ZM_STATUS (*ZM_Id_CreateCard_t)(void*, const char*, int32_t, void**);
typedef ZM_STATUS (*ZM_Card_GetProperty_t)(void*, int32_t, void*, uint32_t, uint32_t*);
typedef ZM_STATUS (*ZM_Card_SetProperty_t)(void*, int32_t, int32_t, const void*, int32_t);
typedef ZM_STATUS (*ZM_Card_Delete_t)(void*);
typedef ZM_STATUS (*ZM_Card_Release_t)(void*);
typedef ZM_STATUS (*ZM_Id_Release_t)(void*);
typedef ZM_STATUS (*ZM_Free_t)(void*);
typedef ZM_STATUS (*ZM_Store_Exists_t)(void);
typedef ZM_STATUS (*ZM_Store_ChangePassphrase_t)(void);
typedef ZM_STATUS (*ZM_SetPrompt_t)(ZM_Prompt_t, void*);

#ifdef __cplusplus
}
#endif

#endif /* ZEMBROL_H */
