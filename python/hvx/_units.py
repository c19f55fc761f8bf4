"""How stored sample words relate to ADC codes and volts, as every output states it."""

from __future__ import annotations

from typing import Any, Dict


class SampleFormat:
    """The word format of a run at `adc_bits` bits sampled at `sampling_mhz`.

    Capture memory words are 16 bits wide: at 12, 14 and 16 bits a word is the
    ADC code; at 18 bits it holds the 16 most significant bits of the code,
    so code = word << 2. Volts are the one-volt scale centred on zero that the
    trigger's volt levels use: volts = code / F - 0.5 with F = 2**adc_bits - 1.
    """

    def __init__(self, adc_bits: int, sampling_mhz: float) -> None:
        self.adc_bits = adc_bits if adc_bits > 0 else 16
        self.word_bits = min(self.adc_bits, 16)
        self.code_shift = self.adc_bits - self.word_bits
        self.sampling_mhz = float(sampling_mhz)

    @property
    def full_scale_code(self) -> int:
        """F = 2**adc_bits - 1."""
        return (1 << self.adc_bits) - 1

    @property
    def tick_ns(self) -> float:
        """One sampling clock period in ns (also the tick of the board's time counter)."""
        return 1000.0 / self.sampling_mhz if self.sampling_mhz > 0 else 0.0

    def units(self, volts: bool = False) -> Dict[str, Any]:
        """The units keys of the tool's outputs, in the tool's order."""
        fs = self.full_scale_code
        if self.code_shift:
            code = (
                f"code = word << {self.code_shift} (the word holds the {self.word_bits} most significant bits "
                f"of the {self.adc_bits}-bit code)"
            )
        else:
            code = "code = word"
        return {
            "dtype": "float32" if volts else "uint16",
            "units": "V" if volts else (f"ADC code >> {self.code_shift}" if self.code_shift else "ADC codes"),
            "bits": self.word_bits,
            "word_bits": self.word_bits,
            "adc_bits": self.adc_bits,
            "code_shift": self.code_shift,
            "code_formula": code,
            "full_scale_code": fs,
            "volts_full_scale": 1.0,
            "volts_offset": -0.5,
            "volts_formula": f"volts = code / {fs} - 0.5",
            "sampling_mhz": self.sampling_mhz,
            "sample_period_ns": self.tick_ns,
            "timestamp_tick_ns": self.tick_ns,
            "gps_tick_ns": 10,
        }
