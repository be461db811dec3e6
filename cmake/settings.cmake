# Built-in values that the modules take as parameters. Each can be overridden at configure
# time (-DNAME=value); the defaults are the shipped ones.

# Key shared by all lap counters for their enciphered advertisements (32 hex digits).
set(CORVALT_ADVERTISEMENT_KEY "7c3e91a5d04b68f2e19a7d30c5b84f6e" CACHE STRING
  "AES-128 key of the lap counters' advertisements, as 32 hexadecimal digits")
