import { describe, expect, it } from "vitest";
import { base64ToBytes, bytesToBase64 } from "../../src/sync/base64";

const bytes = (n: number) => Uint8Array.from({ length: n }, (_, i) => (i * 7919 + (i >> 8)) & 255);

describe("Base64 for the bridge", () => {
  // Sizes around the encoder's 32768-byte steps, where padding or a lost
  // byte between steps would show.
  it.each([0, 1, 2, 3, 32767, 32768, 32769, 65536 * 3 + 1, 1 << 20])("%i bytes encode as the standard text and back", (n) => {
    const b = bytes(n);
    const text = bytesToBase64(b);
    expect(text).toBe(Buffer.from(b).toString("base64"));
    expect(Buffer.from(base64ToBytes(text)).equals(Buffer.from(b))).toBe(true);
  });

  it.each([
    ["line breaks", "QUJD\nREVG", "ABCDEF"],
    ["spaces and a tab", " QUJD\tREVG ", "ABCDEF"],
    ["no padding", "QUI", "AB"],
  ])("text with %s decodes", (_what, text, want) => {
    expect(new TextDecoder().decode(base64ToBytes(text))).toBe(want);
  });

  it.each([["a lone character", "QUJDR"], ["outside the alphabet", "QU*D"]])("%s is refused", (_what, text) => {
    expect(() => base64ToBytes(text)).toThrow();
  });
});
