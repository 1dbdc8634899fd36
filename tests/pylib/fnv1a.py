"""The 32-bit FNV-1a hash, as the program computes it (base/text.h): the
method ids of the bound services and the digests of decoded parts."""

OFFSET_BASIS = 0x811C9DC5
PRIME = 0x01000193


def fnv1a32(data: bytes, h: int = OFFSET_BASIS) -> int:
    """The hash of `data`, continued from `h`."""
    for b in data:
        h = ((h ^ b) * PRIME) & 0xFFFFFFFF
    return h
