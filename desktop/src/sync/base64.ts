// Standard Base64 (RFC 4648, with padding) for bytes that cross the bridge.

const STEP = 32768;

// The engine's own coders where it has them: for megabytes of file bytes they
// are many times faster than building a binary string.
type NativeBase64 = {
  fromBase64?: (text: string) => Uint8Array;
};
const nativeFrom = (Uint8Array as unknown as NativeBase64).fromBase64;
const nativeTo = (Uint8Array.prototype as unknown as { toBase64?: (this: Uint8Array) => string }).toBase64;

/**
 * Encodes bytes as Base64. Without the engine's coder, the bytes become a
 * binary string 32768 at a time (bounded argument lists), and the whole
 * string is encoded once: encoding each piece separately would put padding
 * in the middle of the text.
 */
export function bytesToBase64(bytes: Uint8Array): string {
  if (typeof nativeTo === "function") return nativeTo.call(bytes);
  let bin = "";
  for (let i = 0; i < bytes.length; i += STEP) {
    bin += String.fromCharCode.apply(null, bytes.subarray(i, i + STEP) as unknown as number[]);
  }
  return btoa(bin);
}

export function base64ToBytes(text: string): Uint8Array {
  const s = String(text);
  if (typeof nativeFrom === "function") {
    try {
      return nativeFrom.call(Uint8Array, s);
    } catch {
      // Text the engine's coder refuses (whitespace beyond ASCII's, say)
      // meets the same rules as without it, and the same error.
    }
  }
  const bin = atob(s.replace(/[\r\n\s]/g, ""));
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}
