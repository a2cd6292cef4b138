// Real pointer input on a private Xvfb (filled in below).
