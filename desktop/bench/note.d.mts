export function makeNote(size: number): string;
