# Security constants of the build. They are compiled into one generated header
# and never read from options, IPC, the environment or any file a user can write.
# Tests reach other values through the parameters of the functions that use them.

# Ed25519 public key (standard Base64 of 32 bytes) that signs custom-client files.
# Its secret half is held by the party that signs them and is not in this repository.
set(ZVK_CUSTOM_CLIENT_PUBLIC_KEY "MpDgUZPOhnWFj7lxIqqObeuSwuVQtFI8IQLzGIxstHc="
    CACHE STRING "Verification key of custom.txt")

# The product's own rendezvous server and the domain of its servers.
set(ZVK_BUILTIN_RENDEZVOUS_HOST "rs.pelmora.net" CACHE STRING "Built-in rendezvous host")
set(ZVK_BUILTIN_SERVER_DOMAIN "pelmora.net" CACHE STRING "Domain of the product's own servers")

configure_file(${CMAKE_SOURCE_DIR}/cmake/templates/build_settings.h.in
               ${CMAKE_BINARY_DIR}/generated/build_settings.h @ONLY)
