/* An identity store library that lacks ZM_Free: the holder must refuse it. */
#include <stdint.h>

/* Defines a function with the given name and parameters, exported with default visibility so that
   it appears in the shared library's dynamic symbol table. */
#define STUB(name, ...) \
  __attribute__((visibility("default"))) int16_t name(__VA_ARGS__) { return -1; }

/* Each entry point ignores its arguments and returns -1 as an int16_t. */
STUB(ZM_Init, int32_t v)
STUB(ZM_GetIdentity, void** i, int32_t f, void** v)
STUB(ZM_Execute, int32_t op, int32_t a, int32_t b)
STUB(ZM_Id_GetCard, void* i, const char* n, int32_t a, int32_t f, void** c)
STUB(ZM_Id_CreateCard, void* i, const char* n, int32_t a, void** c)
STUB(ZM_Card_GetProperty, void* c, int32_t p, void* b, uint32_t bl, uint32_t* l)
STUB(ZM_Card_SetProperty, void* c, int32_t t, int32_t p, const void* v, int32_t l)
STUB(ZM_Card_Delete, void* c)
STUB(ZM_Card_Release, void* c)
STUB(ZM_Id_Release, void* i)
