// Standard Base64 (RFC 4648, with padding) for bytes that cross the bridge.

const STEP = 32768;

/**
 * Encodes bytes as Base64. The bytes become a binary string 32768 at a time
 * (bounded argument lists), and the whole string is encoded once: encoding
 * each piece separately would put padding in the middle of the text.
 */
export function bytesToBase64(bytes: Uint8Array): string {
  let bin = "";
  for (let i = 0; i < bytes.length; i += STEP) {
    bin += String.fromCharCode.apply(null, Array.from(bytes.subarray(i, i + STEP)));
  }
  return btoa(bin);
}

export function base64ToBytes(text: string): Uint8Array {
  const bin = atob(String(text).replace(/[\r\n\s]/g, ""));
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}
