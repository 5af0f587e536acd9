// The steps of a whole-call test run in order, each on what the previous ones left: once one
// fails, its evidence is saved (`saveEvidence(stepName)`) and the later steps are skipped.
export function stepRunner(t, saveEvidence) {
  let failed = false;
  return (name, body) =>
    t.test(name, { skip: failed && 'an earlier step failed' }, async () => {
      try {
        await body();
      } catch (error) {
        failed = true;
        await saveEvidence(name);
        throw error;
      }
    });
}
