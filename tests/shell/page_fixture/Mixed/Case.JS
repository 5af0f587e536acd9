export const shout = "LOUD";
