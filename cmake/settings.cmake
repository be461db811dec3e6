# Built-in values that the modules take as parameters. Each can be overridden at configure
# time (-DNAME=value); the defaults are the shipped ones.

# Key shared by all lap counters for their enciphered advertisements (32 hex digits).
set(CORVALT_ADVERTISEMENT_KEY "7c3e91a5d04b68f2e19a7d30c5b84f6e" CACHE STRING
  "AES-128 key of the lap counters' advertisements, as 32 hexadecimal digits")

# --- Online services ---

# Base address of the update service; the configuration is read from <base>/v1/update/config.
set(CORVALT_UPDATE_SERVICE_URL "https://updates.ru-duvud.com" CACHE STRING
  "HTTPS base address of the update service")

# Installers are opened only when their detached signature (<address>.sig: Base64 of a DER
# ECDSA P-256 signature over the installer's SHA-256) verifies against this PEM public key.
# The cache keeps one line per value, so the line breaks of the PEM text are written "\n":
#   -DCORVALT_INSTALLER_PUBLIC_KEY="$(awk '{printf "%s\\n", $0}' release.pub.pem)"
set(CORVALT_INSTALLER_PUBLIC_KEY
  "-----BEGIN PUBLIC KEY-----\\nMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEKYYyqoWbbxPgplsDmRBEMVSj5W7L\\npI+j4DfJep3/piKfHuFfGCuDcpZX1nGWDU1NEC6q7fmnlFAVlHXhZVJJCQ==\\n-----END PUBLIC KEY-----\\n"
  CACHE STRING "PEM public key (ECDSA P-256) that installer signatures must verify against; line breaks written \\n")

set(CORVALT_INSTALLER_MAX_BYTES "1073741824" CACHE STRING
  "Largest installer the update download accepts, in bytes")

# The marketplace of the device's listing: item pages, the sister marketplace's detail
# pages, and the home page sent as the referrer.
set(CORVALT_MARKETPLACE_ITEM_HOST "item.taobao.com" CACHE STRING "Marketplace item-page host")
set(CORVALT_MARKETPLACE_DETAIL_HOST "detail.tmall.com" CACHE STRING
  "Sister marketplace detail-page host")
set(CORVALT_MARKETPLACE_HOME_HOST "www.taobao.com" CACHE STRING "Marketplace main host")
set(CORVALT_MARKETPLACE_ITEM_ID "738204615927" CACHE STRING "Item id of the maker's listing")
set(CORVALT_MARKETPLACE_PURCHASE_URL
  "https://item.taobao.com/item.htm?id=738204615927&ns=1&abbucket=11&spm=a1z10.1-c-s.w4004-24385471183.2.6b2e1f7cQnV3aH"
  CACHE STRING "Address of the maker's listing that the purchase link opens by default")

if(NOT CORVALT_MARKETPLACE_PURCHASE_URL MATCHES "^https://${CORVALT_MARKETPLACE_ITEM_HOST}/.*id=${CORVALT_MARKETPLACE_ITEM_ID}")
  message(FATAL_ERROR "CORVALT_MARKETPLACE_PURCHASE_URL must be an item page of "
    "CORVALT_MARKETPLACE_ITEM_HOST carrying id=CORVALT_MARKETPLACE_ITEM_ID")
endif()
if(NOT CORVALT_INSTALLER_MAX_BYTES MATCHES "^[1-9][0-9]*$")
  message(FATAL_ERROR "CORVALT_INSTALLER_MAX_BYTES must be a positive whole number")
endif()

if(NOT CORVALT_INSTALLER_PUBLIC_KEY MATCHES "^-----BEGIN PUBLIC KEY-----\\\\n[A-Za-z0-9+/=\\]+-----END PUBLIC KEY-----(\\\\n)?$")
  message(FATAL_ERROR "CORVALT_INSTALLER_PUBLIC_KEY must be a PEM public key with its line "
    "breaks written \\n")
endif()

# The generated header holds settings as C++ string literals. The key's "\n" stay escapes
# there; the purchase address gets its backslashes and double quotes escaped.
string(REPLACE "\\" "\\\\" CORVALT_MARKETPLACE_PURCHASE_URL_LITERAL "${CORVALT_MARKETPLACE_PURCHASE_URL}")
string(REPLACE "\"" "\\\"" CORVALT_MARKETPLACE_PURCHASE_URL_LITERAL "${CORVALT_MARKETPLACE_PURCHASE_URL_LITERAL}")
