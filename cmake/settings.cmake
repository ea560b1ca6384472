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

# Release verification of the self-update. The host that publishes the
# releases, the key that signs their metadata (Ed25519, standard Base64 of 32
# bytes, with its 17-character key id) and the text put before the metadata
# bytes when the signature is checked. The secret half of the key is held by
# the release signer and is not in this repository.
set(ZVK_RELEASE_HOST "code.pelmora.net" CACHE STRING "Host that publishes the releases")
set(ZVK_UPDATE_KEY_ID "norvanta-2026-k01" CACHE STRING "Key id of the update signing key")
set(ZVK_UPDATE_PUBLIC_KEY "u+yp8YMbzn73KsKd+q6AL7ldSItGZIEr9whDkC/U7YA="
    CACHE STRING "Verification key of the update metadata")
# 27 characters; the line feed that ends the 28-byte prefix is added by the header.
set(ZVK_UPDATE_SIGNED_PREFIX "norvanta-update-metadata-v1" CACHE STRING "Signed-message prefix without its line feed")

# Frame cipher: the 8 ASCII bytes that open the keyed hash of the
# direction-key derivation. Both ends of a link must use the same label.
set(ZVK_FRAME_KEY_LABEL "pelmkdf1" CACHE STRING "Derivation label of the frame cipher keys (8 bytes)")
# Public wildcard-DNS service: "<a.b.c.d>.<domain>" resolves to a.b.c.d (and to
# an IPv6 address that reaches it); used for the IPv6 detour of IPv4 targets.
set(ZVK_WILDCARD_DNS_DOMAIN "sslip.io" CACHE STRING "Domain of the wildcard-DNS service")

# Rendezvous server: the Ed25519 public key (standard Base64 of 32 bytes) that
# signs the key-exchange bundles of our own rendezvous servers. A non-empty
# option `key` replaces it. Its secret half is held by the server operator and
# is not in this repository.
set(ZVK_RENDEZVOUS_PUBLIC_KEY "IVTzih+gEKn6j0iBFBrqZ6MKSLltPbUXbBfxk8Xx3Lg="
    CACHE STRING "Built-in rendezvous public key")

# WebRTC: the four public STUN servers ("stun:host:port", comma-separated, in
# order) that a peer connection uses when the option ice-servers names none.
set(ZVK_BUILTIN_STUN_SERVERS
    "stun:stun.l.google.com:19302,stun:stun1.l.google.com:19302,stun:stun.cloudflare.com:3478,stun:stun.nextcloud.com:3478"
    CACHE STRING "Built-in STUN servers")

# IPC server: connections open at once on one channel, and descriptors kept
# free for the configuration files. Connections beyond either are refused at
# once, so a local flood can neither starve clients nor exhaust descriptors.
set(ZVK_IPC_MAX_CONNECTIONS "1024" CACHE STRING "Concurrently open connections per IPC channel")
set(ZVK_IPC_FD_RESERVE "64" CACHE STRING "Descriptors the IPC server never hands to connections")

# API server: the HTTPS base (scheme, host and path prefix) that API request
# paths such as "/api/switch-grant" are appended to.
set(ZVK_API_BASE_URL "https://api.pelmora.net/v1" CACHE STRING "Base URL of the API server")

configure_file(${CMAKE_SOURCE_DIR}/cmake/templates/build_settings.h.in
               ${CMAKE_BINARY_DIR}/generated/build_settings.h @ONLY)
